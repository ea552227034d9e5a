#include "engine/journals/RecoveryJournalRecords.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"

#include <algorithm>
#include <set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

bool isHex64(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

} // namespace

void TessellariumRecoveryAnchorJournal::validate() const
{
    if (version != 1)
        throw TessellariumRecoveryAnchorJournalError("Unsupported recovery anchor journal version " +
                                                     std::to_string(version));
    std::set<std::int64_t> generations;
    for (const auto& entry : entries)
        if (entry.generation < 1 || !generations.insert(entry.generation).second ||
            !engine::decodeBase64(entry.payloadBase64) || !isHex64(entry.payloadSHA256))
            throw TessellariumRecoveryAnchorJournalError(
                "The recovery anchor retry journal contains an invalid or duplicate entry.");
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
        if (e.lastErrorDescription)
            json["lastErrorDescription"] = *e.lastErrorDescription;
        entries.push_back(std::move(json));
    }
    return engine::canonicalJSONBytes({{"version", journal.version}, {"entries", entries}});
}

TessellariumRecoveryAnchorJournal decodeTessellariumRecoveryAnchorJournal(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    TessellariumRecoveryAnchorJournal journal;
    journal.version = r.int64("version");
    journal.entries = engine::readList<TessellariumRecoveryAnchorJournalEntry>(
        r.required("entries"), "entries", [](const Json& value, const std::string& path) {
            JsonObjectReader e(value, path);
            return TessellariumRecoveryAnchorJournalEntry{
                e.int64("version"),  e.int64("generation"),     e.date("createdAt"),
                e.date("updatedAt"), e.string("payloadBase64"), e.string("payloadSHA256"),
                e.string("status"),  e.int64("retryCount"),     e.optionalString("lastErrorDescription")};
        });
    return journal;
}

void TessellariumSeedRecoveryLocalInstallJournal::validate() const
{
    const auto hasNoDuplicates = [](const std::vector<std::string>& list) {
        return std::set<std::string>(list.begin(), list.end()).size() == list.size();
    };
    // The install acts on local files named after these entries, so neither may reach another folder.
    const auto namesOneItem = [](const std::string& name) {
        return name.find_first_of("/\\") == std::string::npos;
    };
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
    return {r.int64("version"),
            r.int64("generation"),
            r.date("createdAt"),
            r.string("bundleHashSHA256"),
            r.strings("expectedBackupManifestKeys"),
            r.strings("expectedWarpIDs")};
}

} // namespace tess
