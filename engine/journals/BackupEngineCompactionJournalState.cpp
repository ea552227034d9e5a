/*
 * Turns the record of a storage compaction run into canonical JSON bytes and back, and judges
 * whether a decoded record is coherent. Decoding and judging are separate steps: the decoder deals
 * with field types and unknown phase names, while validate() looks at how the values fit together
 * and throws on the first mismatch. Optional values travel as absent members, so a plan missing at
 * encoding time comes back as nullopt and is refused only when validate() runs. A smaller record
 * for a finished run goes through the same JSON helpers.
 */
#include "engine/journals/BackupEngineCompactionJournalState.h"

#include "core/BackupEngineError.h"
#include "engine/journals/JournalCoding.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "platform/base/AsciiText.h"
#include "platform/base/TextPattern.h"

#include <unordered_set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// Saved text of each phase, indexed by the enumerator's numeric value, so the order must match
// BackupEngineCompactionJournalPhase entry for entry: uploading is enumerator 2 and kPhaseNames[2]
// is "uploading". Renaming an entry stops journals saved under the old name from decoding.
constexpr std::string_view kPhaseNames[] = {"selected",
                                            "downloading",
                                            "uploading",
                                            "securing",
                                            "verifying",
                                            "replacementsDurable",
                                            "candidateManifestsDurable",
                                            "preActivationCheckpointPending",
                                            "preActivationCheckpointConfirmed",
                                            "activatingManifests",
                                            "activeManifestsDurable",
                                            "postActivationCheckpointPending",
                                            "postActivationCheckpointConfirmed",
                                            "deletingOldObjects",
                                            "completed",
                                            "failed"};

// Cuts at the first bar: "backup|a/b" gives {"backup", "a/b"}, and text without a bar gives two
// empty views. The views point into the caller's text and must not outlive it.
std::pair<std::string_view, std::string_view> splitReference(std::string_view reference)
{
    const auto bar = reference.find('|');
    if (bar == std::string_view::npos)
        return {};
    return {reference.substr(0, bar), reference.substr(bar + 1)};
}

// Because this never returns, checks further down in validate() may dereference optionals that an
// earlier check required.
[[noreturn]] void invalid(const char* sentence)
{
    throw BackupEngineError::stageFailed("Storage compaction recovery", sentence);
}

// A set keeps one copy of each string, so a smaller set means a repeat: {"a", "b", "a"} gives 2
// against 3. An empty list has no duplicates.
bool hasDuplicates(const std::vector<std::string>& list)
{
    return std::unordered_set<std::string>(list.begin(), list.end()).size() != list.size();
}

} // namespace

// The value indexes the table directly, so it must be a declared enumerator. The returned view
// refers to a string literal and stays valid for the life of the process.
std::string_view rawValue(BackupEngineCompactionJournalPhase value)
{
    return kPhaseNames[static_cast<int>(value)];
}

// Inverse of rawValue: the position of the matching name is the enumerator's value, so "verifying"
// at index 4 becomes verifying. The match is exact and case-sensitive; other text yields nullopt
// and leaves the error to the caller.
std::optional<BackupEngineCompactionJournalPhase> backupEngineCompactionJournalPhase(std::string_view raw)
{
    for (std::size_t i = 0; i < std::size(kPhaseNames); ++i)
        if (kPhaseNames[i] == raw)
            return static_cast<BackupEngineCompactionJournalPhase>(i);
    return std::nullopt;
}

bool isValidCompactionObjectReference(std::string_view reference)
{
    // Counting first rejects both "backup" and "backup|a|b", so the split below has exactly one
    // place to cut.
    if (std::count(reference.begin(), reference.end(), '|') != 1)
        return false;
    const auto [ns, key] = splitReference(reference);
    return (ns == "backup" || ns == "warp") && isSafeStorageKey(key);
}

// Gives text only in the failed phase, even if failedPayloads already holds entries. With {"upload
// timed out", "  "} the backward walk passes over the blank last entry and returns "upload timed
// out"; a list of blanks gives nullopt.
std::optional<std::string> BackupEngineCompactionJournalState::latestFailureDescription() const
{
    if (phase != BackupEngineCompactionJournalPhase::failed)
        return std::nullopt;
    for (auto it = failedPayloads.rbegin(); it != failedPayloads.rend(); ++it)
        if (!isAsciiBlank(*it))
            return *it;
    return std::nullopt;
}

// The set merges equal generations: 7 before and 8 after activation give {7, 8}, 7 for both gives
// {7}, and neither gives an empty set.
std::set<std::int64_t> BackupEngineCompactionJournalState::referencedRecoveryGenerations() const
{
    std::set<std::int64_t> generations;
    if (preActivationRecoveryGeneration)
        generations.insert(*preActivationRecoveryGeneration);
    if (postActivationRecoveryGeneration)
        generations.insert(*postActivationRecoveryGeneration);
    return generations;
}

// Stops at the first failed check, so the sentence thrown names the earliest problem in this
// order. A default-constructed state does not pass, because it has no plan.
void BackupEngineCompactionJournalState::validate() const
{
    // Equal dates pass; only an update earlier than the start is refused. A generation may be
    // absent, but one that is present must be at least 1.
    if (version != kVersion || updatedAt < startedAt || hasDuplicates(selectedBackupPayloadKeys) ||
        hasDuplicates(rewrittenBackupPayloadKeys) ||
        (preActivationRecoveryGeneration && *preActivationRecoveryGeneration < 1) ||
        (postActivationRecoveryGeneration && *postActivationRecoveryGeneration < 1))
        invalid(
            "The saved storage-optimization journal has an unsupported version or inconsistent state. It was "
            "preserved unchanged.");
    // Built on the first call and reused afterwards. "tx_01-a" matches, while an empty ID or one
    // with a slash does not.
    static const TextPattern transactionPattern("^[A-Za-z0-9_-]{1,128}$");
    // The presence test must come before the dereference of transactionID, as && stops there for
    // an absent one. At least one replacement pair is required, whereas the original redundancy
    // map only has to be present. The candidate manifest map is not part of this test, since it
    // may be absent.
    bool plan = selectedPayloadBytes.has_value() && transactionID.has_value() &&
                transactionPattern.matches(*transactionID) && replacementObjectKeysByOriginalReference &&
                !replacementObjectKeysByOriginalReference->empty() && originalRedundancyByObjectReference &&
                recoveryCheckpointRedundancySettings;
    // A malformed reference in either list clears the same flag and is therefore reported as a
    // missing plan. Empty lists leave the flag as it was.
    for (const auto& list : {selectedBackupPayloadKeys, rewrittenBackupPayloadKeys})
        for (const auto& reference : list)
            plan = plan && isValidCompactionObjectReference(reference);
    // Has to stay ahead of the checks below, which dereference the plan's optionals without
    // testing them again.
    if (!plan)
        invalid("The current storage-optimization journal is missing its immutable replacement plan. It was "
                "preserved "
                "unchanged.");
    // Both sides of a pair are full references in the same namespace with different keys:
    // "backup|a" to "backup|b" passes, "backup|a" to "warp|b" fails, and so does "backup|a" to
    // itself. Each side is checked before it is split, so the split always finds its bar.
    const auto pairsAreSafe = [](const std::map<std::string, std::string>& map) {
        for (const auto& [from, to] : map) {
            if (!isValidCompactionObjectReference(from) || !isValidCompactionObjectReference(to))
                return false;
            const auto [fromNs, fromKey] = splitReference(from);
            const auto [toNs, toKey] = splitReference(to);
            if (fromNs != toNs || fromKey == toKey)
                return false;
        }
        return true;
    };
    if (!pairsAreSafe(*replacementObjectKeysByOriginalReference))
        invalid(
            "The storage-optimization replacement plan contains an unsafe object reference. It was preserved "
            "unchanged.");
    // Unlike the replacement map, this one may also be present and empty, since the pair check
    // accepts a map without pairs.
    if (candidateManifestKeysByActiveReference && !pairsAreSafe(*candidateManifestKeysByActiveReference))
        invalid(
            "The storage-optimization manifest plan contains an unsafe object reference. It was preserved "
            "unchanged.");
    for (const auto& [reference, shape] : *originalRedundancyByObjectReference)
        if (!isValidCompactionObjectReference(reference) || !engine::isValidRedundancy(shape))
            invalid("The storage-optimization journal contains an unsafe object shape. It was preserved "
                    "unchanged.");
    if (!engine::isValidRedundancy(*recoveryCheckpointRedundancySettings))
        invalid("The storage-optimization recovery shape is invalid. It was preserved unchanged.");
}

// Writes the state as it stands, without calling validate(). A field added to the struct must be
// added here and in the decoder, or it is lost on a round trip.
std::vector<std::uint8_t>
encodeBackupEngineCompactionJournalState(const BackupEngineCompactionJournalState& s)
{
    Json json = {{"version", s.version},
                 {"startedAt", engine::formatEngineDate(s.startedAt)},
                 {"updatedAt", engine::formatEngineDate(s.updatedAt)},
                 {"phase", std::string(rawValue(s.phase))},
                 {"selectedBackupPayloadKeys", s.selectedBackupPayloadKeys},
                 {"rewrittenBackupPayloadKeys", s.rewrittenBackupPayloadKeys},
                 {"failedPayloads", s.failedPayloads}};
    // Unset optionals are left out from here on, and the decoder reads a missing member back as
    // nullopt.
    if (s.selectedPayloadBytes)
        json["selectedPayloadBytes"] = *s.selectedPayloadBytes;
    if (s.transactionID)
        json["transactionID"] = *s.transactionID;
    if (s.replacementObjectKeysByOriginalReference)
        json["replacementObjectKeysByOriginalReference"] = *s.replacementObjectKeysByOriginalReference;
    if (s.candidateManifestKeysByActiveReference)
        json["candidateManifestKeysByActiveReference"] = *s.candidateManifestKeysByActiveReference;
    if (s.originalRedundancyByObjectReference) {
        // Starting from an object keeps an empty map an object in the output, which the decoder's
        // is_object test requires.
        Json map = Json::object();
        for (const auto& [reference, shape] : *s.originalRedundancyByObjectReference)
            map[reference] = engine::encodeRedundancy(shape);
        json["originalRedundancyByObjectReference"] = map;
    }
    if (s.recoveryCheckpointRedundancySettings)
        json["recoveryCheckpointRedundancySettings"] =
            engine::encodeRedundancy(*s.recoveryCheckpointRedundancySettings);
    if (s.preActivationRecoveryGeneration)
        json["preActivationRecoveryGeneration"] = *s.preActivationRecoveryGeneration;
    if (s.postActivationRecoveryGeneration)
        json["postActivationRecoveryGeneration"] = *s.postActivationRecoveryGeneration;
    return engine::canonicalJSONBytes(json);
}

// A result from here has readable fields, but its version, references and plan are still
// unchecked.
BackupEngineCompactionJournalState
decodeBackupEngineCompactionJournalState(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    BackupEngineCompactionJournalState s;
    s.version = r.int64("version");
    s.startedAt = r.date("startedAt");
    s.updatedAt = r.date("updatedAt");
    const auto phase = backupEngineCompactionJournalPhase(r.string("phase"));
    // The failure call has to leave the function, since the phase is dereferenced right after it.
    if (!phase)
        r.fail("phase", "The value at phase is not a storage-optimization phase.");
    s.phase = *phase;
    s.selectedBackupPayloadKeys = r.strings("selectedBackupPayloadKeys");
    s.rewrittenBackupPayloadKeys = r.strings("rewrittenBackupPayloadKeys");
    s.failedPayloads = r.strings("failedPayloads");
    s.selectedPayloadBytes = r.optionalUInt64("selectedPayloadBytes");
    s.transactionID = r.optionalString("transactionID");
    // Keeps an absent map (nullopt) apart from an empty one; validate() refuses both for the
    // replacements but accepts both for the candidate manifests. The joined path lets an error
    // name the member inside the map.
    const auto readTextMap =
        [&](const std::string& key) -> std::optional<std::map<std::string, std::string>> {
        const Json* value = r.member(key);
        if (!value)
            return std::nullopt;
        if (!value->is_object())
            r.fail(key, "The value at " + key + " is not an object.");
        std::map<std::string, std::string> map;
        for (const auto& [k, v] : value->items())
            map[k] = engine::readString(v, engine::joinCodingPath(key, k));
        return map;
    };
    s.replacementObjectKeysByOriginalReference = readTextMap("replacementObjectKeysByOriginalReference");
    s.candidateManifestKeysByActiveReference = readTextMap("candidateManifestKeysByActiveReference");
    if (const Json* value = r.member("originalRedundancyByObjectReference")) {
        if (!value->is_object())
            r.fail("originalRedundancyByObjectReference",
                   "The value at originalRedundancyByObjectReference is not an object.");
        std::map<std::string, RenterdUploadRedundancySettings> map;
        for (const auto& [k, v] : value->items())
            map[k] =
                engine::decodeRedundancy(v, engine::joinCodingPath("originalRedundancyByObjectReference", k));
        s.originalRedundancyByObjectReference = std::move(map);
    }
    if (const Json* value = r.member("recoveryCheckpointRedundancySettings"))
        s.recoveryCheckpointRedundancySettings =
            engine::decodeRedundancy(*value, "recoveryCheckpointRedundancySettings");
    s.preActivationRecoveryGeneration = r.optionalInt64("preActivationRecoveryGeneration");
    s.postActivationRecoveryGeneration = r.optionalInt64("postActivationRecoveryGeneration");
    return s;
}

std::vector<std::uint8_t>
encodeBackupEngineCompactionCompletionState(const BackupEngineCompactionCompletionState& s)
{
    return engine::canonicalJSONBytes({{"version", s.version},
                                       {"finishedAt", engine::formatEngineDate(s.finishedAt)},
                                       {"retainedLayoutFingerprint", s.retainedLayoutFingerprint}});
}

BackupEngineCompactionCompletionState
decodeBackupEngineCompactionCompletionState(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    // Braced initialisation reads left to right and fills the members by position, so this order
    // must follow the declaration order in BackupEngineCompactionCompletionState.
    return {r.int64("version"), r.date("finishedAt"), r.string("retainedLayoutFingerprint")};
}

} // namespace tess

namespace tess {

BackupEngineCompactionJournalState::BackupEngineCompactionJournalState() = default;
BackupEngineCompactionJournalState::BackupEngineCompactionJournalState(
    const BackupEngineCompactionJournalState&) = default;
BackupEngineCompactionJournalState::BackupEngineCompactionJournalState(
    BackupEngineCompactionJournalState&&) noexcept = default;
BackupEngineCompactionJournalState&
BackupEngineCompactionJournalState::operator=(const BackupEngineCompactionJournalState&) = default;
BackupEngineCompactionJournalState&
BackupEngineCompactionJournalState::operator=(BackupEngineCompactionJournalState&&) noexcept = default;
BackupEngineCompactionJournalState::~BackupEngineCompactionJournalState() = default;
// Compares member by member, so a new field takes part in equality without a change here.
bool BackupEngineCompactionJournalState::operator==(const BackupEngineCompactionJournalState&) const =
    default;

} // namespace tess
