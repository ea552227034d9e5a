/*
 * Turns the two recovery journals into canonical JSON bytes and back, and judges whether a
 * journal's values may be relied on. Decoding and judging are separate steps: a decode function
 * gives back the values as the JSON holds them, and validate then refuses the journal as a whole
 * at the first rule it breaks. The encode functions do not validate either, so a caller that wants
 * only sound journals stored has to call validate before encoding and after decoding. No state is
 * shared between calls.
 */
#include "engine/journals/RecoveryJournalRecords.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// Accepts digits of either case, so a caller that compares digests has to bring them to one case
// first. The cast is needed because isxdigit is undefined for a negative char, which a non-ASCII
// byte can be.
bool isHex64(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

} // namespace

void TessellariumRecoveryAnchorJournal::validate() const
{
    // The version is judged before the entries, so a journal of another version gets its own
    // message instead of being reported as having an invalid entry.
    if (version != 1)
        throw BackupEngineError::stageFailed("Recovery anchor journal", "Unsupported recovery anchor journal version " +
                                                                            std::to_string(version) + ".");
    static const std::set<std::string> statuses{"journaledForBroadcast",    "broadcasted",
                                                "pendingBroadcastRetry",    "confirmed",
                                                "supersededByCompactAnchor", "obsoleteBundlePruned"};
    // One payload may travel under several generations, and one generation under several payloads
    // (its chunks); only the same payload twice in one generation is a duplicate.
    std::set<std::pair<std::int64_t, std::string>> seen;
    for (const auto& entry : entries) {
        // Holds no value when the text is not Base64, which is why it is tested before it is
        // dereferenced below.
        const auto payload = engine::decodeBase64(entry.payloadBase64);
        // One case for both uses below: the comparison with the computed digest, and the duplicate
        // check, where "AB..." and "ab..." have to count as the same payload.
        const std::string digest = lowercased(entry.payloadSHA256);
        // The order of the tests matters: the payload is known to exist and to be non-empty before
        // it is hashed, and the insertion comes last, so the hash is computed only for entries
        // that passed the cheaper tests. The insertion's second member is false when the pair was
        // already there. For example, digest D under generations 3 and 4 passes, while D twice
        // under generation 3 fails at the second entry.
        const bool valid = entry.version == 1 && entry.generation >= 1 && entry.updatedAt >= entry.createdAt &&
                           entry.retryCount >= 0 && statuses.contains(entry.status) && isHex64(entry.payloadSHA256) &&
                           payload && !payload->empty() && crypto::sha256Hex(*payload) == digest &&
                           seen.insert({entry.generation, digest}).second;
        if (!valid)
            throw BackupEngineError::stageFailed("Recovery anchor journal",
                                                 "The recovery anchor retry journal contains an invalid or duplicate "
                                                 "entry.");
    }
}

std::vector<std::uint8_t>
encodeTessellariumRecoveryAnchorJournal(const TessellariumRecoveryAnchorJournal& journal)
{
    Json entries = Json::array();
    for (const auto& e : journal.entries) {
        Json json = {{"version", e.version},
                     {"generation", e.generation},
                     {"createdAt", engine::formatEngineDate(e.createdAt)},
                     {"updatedAt", engine::formatEngineDate(e.updatedAt)},
                     {"payloadBase64", e.payloadBase64},
                     {"payloadSHA256", e.payloadSHA256},
                     {"status", e.status},
                     {"retryCount", e.retryCount}};
        // The key is left out when there is no error text, rather than written as null; the
        // decoder reads it as optional.
        if (e.lastErrorDescription)
            json["lastErrorDescription"] = *e.lastErrorDescription;
        entries.push_back(std::move(json));
    }
    return engine::canonicalJSONBytes({{"version", journal.version}, {"entries", entries}});
}

// Checks only that the keys are there and of the right kind. A negative retry count or an unknown
// status decodes without complaint and is caught by validate, which is not called here.
TessellariumRecoveryAnchorJournal decodeTessellariumRecoveryAnchorJournal(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    TessellariumRecoveryAnchorJournal journal;
    journal.version = r.int64("version");
    journal.entries = engine::readList<TessellariumRecoveryAnchorJournalEntry>(
        r.required("entries"), "entries", [](const Json& value, const std::string& path) {
            JsonObjectReader e(value, path);
            // The values fill the entry by position, so their order must stay that of the fields
            // in the struct. Several neighbours share a type, and swapping two of them would still
            // compile.
            return TessellariumRecoveryAnchorJournalEntry{
                e.int64("version"),  e.int64("generation"),     e.date("createdAt"),
                e.date("updatedAt"), e.string("payloadBase64"), e.string("payloadSHA256"),
                e.string("status"),  e.int64("retryCount"),     e.optionalString("lastErrorDescription")};
        });
    return journal;
}

void TessellariumSeedRecoveryLocalInstallJournal::validate() const
{
    // A set keeps one of each equal string, so {"a", "a"} gives size 1 against a list size of 2
    // and fails. The comparison is case-sensitive, and an empty list passes.
    const auto hasNoDuplicates = [](const std::vector<std::string>& list) {
        return std::set<std::string>(list.begin(), list.end()).size() == list.size();
    };
    // The install acts on local files named after these entries, so neither may reach another folder.
    const auto namesOneItem = [](const std::string& name) {
        return name.find_first_of("/\\") == std::string::npos;
    };
    // The result is gathered over both loops, so one bad name anywhere refuses the whole journal.
    // Empty lists add no objection of their own.
    bool valid = version == 1 && generation > 0 && isHex64(bundleHashSHA256) &&
                 hasNoDuplicates(expectedBackupManifestKeys) && hasNoDuplicates(expectedWarpIDs);
    for (const auto& key : expectedBackupManifestKeys)
        valid = valid && key.starts_with("manifest_") && namesOneItem(key);
    for (const auto& id : expectedWarpIDs)
        valid = valid && !id.empty() && namesOneItem(id);
    if (!valid)
        throw BackupEngineError::stageFailed(
            "Seed recovery restore", "The local seed-recovery install journal is unsupported or unsafe.");
}

std::vector<std::uint8_t>
encodeTessellariumSeedRecoveryLocalInstallJournal(const TessellariumSeedRecoveryLocalInstallJournal& j)
{
    return engine::canonicalJSONBytes({{"version", j.version},
                                       {"generation", j.generation},
                                       {"createdAt", engine::formatEngineDate(j.createdAt)},
                                       {"bundleHashSHA256", j.bundleHashSHA256},
                                       {"expectedBackupManifestKeys", j.expectedBackupManifestKeys},
                                       {"expectedWarpIDs", j.expectedWarpIDs}});
}

TessellariumSeedRecoveryLocalInstallJournal
decodeTessellariumSeedRecoveryLocalInstallJournal(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    // Filled by position in the struct's field order. Braces also fix the evaluation from left to
    // right, so the first missing or mistyped key in this order is the one met first.
    return {r.int64("version"),
            r.int64("generation"),
            r.date("createdAt"),
            r.string("bundleHashSHA256"),
            r.strings("expectedBackupManifestKeys"),
            r.strings("expectedWarpIDs")};
}

} // namespace tess
