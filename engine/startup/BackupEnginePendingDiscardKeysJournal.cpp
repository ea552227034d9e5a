#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"

#include <functional>

namespace tess {

namespace {

// The keys are written where they are, into a text sized once: a document of a large tree's keys
// would cost several times the keys themselves. `next` gives the keys in order, `count` of them.
std::vector<std::uint8_t> encodePendingDiscardKeys(std::size_t count, std::size_t textBytes,
                                                   const std::function<std::string_view()>& next)
{
    engine::Json root = engine::Json::object();
    root["version"] = BackupEnginePendingDiscardKeysJournal::kVersion;
    root["payloadKeys"] = engine::Json::array();
    return engine::canonicalJSONBytesWithList(
        root, "payloadKeys", count,
        [&next](engine::Bytes& out, std::size_t) { engine::appendCanonicalJSONString(out, next()); },
        64 + textBytes + 3 * count);
}

} // namespace

std::vector<std::uint8_t>
encodeBackupEnginePendingDiscardKeysJournal(const std::set<std::string>& payloadKeys)
{
    std::size_t textBytes = 0;
    for (const auto& key : payloadKeys)
        textBytes += key.size();
    auto next = payloadKeys.begin();
    return encodePendingDiscardKeys(payloadKeys.size(), textBytes,
                                    [&next]() -> std::string_view { return *next++; });
}

std::vector<std::uint8_t>
encodeBackupEnginePendingDiscardKeysJournal(const BackupEngineOrderedPayloadKeys& payloadKeys)
{
    BackupEngineOrderedPayloadKeys::Reader reader(payloadKeys);
    return encodePendingDiscardKeys(payloadKeys.size(), payloadKeys.textBytes(),
                                    [&reader] { return reader.next(); });
}

namespace {

// The checks of a journal's text with the errors of its decoding; the keys are given to `key` as
// they are read instead of being kept in a document. A list of keys given twice counts as its last
// one, as in a document: `restart` forgets the keys of the one before.
void readPendingDiscardKeysJournal(std::span<const std::uint8_t> bytes,
                                   const std::function<void(const std::string&)>& key,
                                   const std::function<void()>& restart)
{
    std::size_t index = 0;
    auto parsed = engine::parseEngineJSONStreamingList(
        bytes, "payloadKeys",
        [&](const engine::Json& value, const std::string&) {
            if (!value.is_string() || !isSafeStorageKey(value.get_ref<const std::string&>()))
                throw engine::EngineDecodingError(engine::joinCodingPath("payloadKeys", index),
                                                  "The deferred cleanup list names an unsafe object key.");
            if (key)
                key(value.get_ref<const std::string&>());
            ++index;
        },
        [&] {
            index = 0;
            if (restart)
                restart();
        });
    const auto& root = parsed.document;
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
    if (parsed.firstElementFailure)
        std::rethrow_exception(parsed.firstElementFailure);
}

} // namespace

void validateBackupEnginePendingDiscardKeysJournal(std::span<const std::uint8_t> bytes)
{
    readPendingDiscardKeysJournal(bytes, {}, {});
}

BackupEnginePendingDiscardKeysJournal decodeBackupEnginePendingDiscardKeysJournal(std::span<const std::uint8_t> bytes)
{
    BackupEnginePendingDiscardKeysJournal journal;
    readPendingDiscardKeysJournal(
        bytes, [&journal](const std::string& key) { journal.payloadKeys.insert(key); },
        [&journal] { journal.payloadKeys.clear(); });
    return journal;
}

} // namespace tess
