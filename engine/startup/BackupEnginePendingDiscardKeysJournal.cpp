#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"

namespace tess {

std::vector<std::uint8_t>
encodeBackupEnginePendingDiscardKeysJournal(const std::set<std::string>& payloadKeys)
{
    engine::Json keys = engine::Json::array();
    for (const auto& key : payloadKeys)
        keys.push_back(key);
    engine::Json root = engine::Json::object();
    root["version"] = BackupEnginePendingDiscardKeysJournal::kVersion;
    root["payloadKeys"] = std::move(keys);
    return engine::canonicalJSONBytes(root);
}

BackupEnginePendingDiscardKeysJournal decodeBackupEnginePendingDiscardKeysJournal(std::span<const std::uint8_t> bytes)
{
    const auto root = engine::parseEngineJSON(bytes);
    if (!root.is_object())
        throw engine::EngineDecodingError("", "The deferred cleanup list is not a JSON object.");
    const auto version = root.find("version");
    if (version == root.end() || !version->is_number_integer())
        throw engine::EngineDecodingError("version", "The deferred cleanup list has no whole-number version.");
    if (version->get<std::int64_t>() != BackupEnginePendingDiscardKeysJournal::kVersion)
        throw engine::EngineDecodingError("version", "The deferred cleanup list has an unsupported version.");
    const auto keys = root.find("payloadKeys");
    if (keys == root.end() || !keys->is_array())
        throw engine::EngineDecodingError("payloadKeys", "The deferred cleanup list has no list of keys.");
    BackupEnginePendingDiscardKeysJournal journal;
    for (std::size_t index = 0; index < keys->size(); ++index) {
        const auto& key = (*keys)[index];
        if (!key.is_string() || !isSafeStorageKey(key.get<std::string>()))
            throw engine::EngineDecodingError(engine::joinCodingPath("payloadKeys", index),
                                              "The deferred cleanup list names an unsafe object key.");
        journal.payloadKeys.insert(key.get<std::string>());
    }
    return journal;
}

} // namespace tess
